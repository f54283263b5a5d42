#include "quorvel/platform/error.hpp"

namespace quorvel::platform {

std::string PlatformError::display() const {
    switch (kind_) {
        case Kind::Refused:
            return "the platform refused access: " + text_;
        case Kind::TimedOut:
            return "the query timed out after " + std::to_string(ms_) + "ms";
        case Kind::Unsupported:
            return "not supported on this platform";
        case Kind::Failed:
            return text_;
    }
    return text_;
}

core::Error to_core(const PlatformError& e) {
    using Code = core::Error::Code;
    switch (e.kind()) {
        case PlatformError::Kind::Refused:
            return {Code::Denied, e.display()};
        case PlatformError::Kind::TimedOut:
        case PlatformError::Kind::Unsupported:
            return {Code::Unavailable, e.display()};
        case PlatformError::Kind::Failed:
            break;
    }
    return {Code::Internal, e.display()};
}

std::string PlatformError::debug() const {
    switch (kind_) {
        case Kind::Refused:
            return "Denied(\"" + text_ + "\")";
        case Kind::TimedOut:
            return "Timeout(" + std::to_string(ms_) + ")";
        case Kind::Unsupported:
            return "Unsupported";
        case Kind::Failed:
            return "Other(\"" + text_ + "\")";
    }
    return "Other";
}

}  // namespace quorvel::platform
