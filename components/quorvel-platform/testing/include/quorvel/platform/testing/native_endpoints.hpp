#pragma once
// The endpoint contract over the native component (host::bind_endpoint and ipc::connect); only
// programs that link the native component include this.
#include "quorvel/platform/host.hpp"
#include "quorvel/platform/ipc.hpp"
#include "quorvel/platform/testing/contract.hpp"

namespace quorvel::platform::testing::contract {

class NativeEndpoints : public Endpoints {
  public:
    PResult<std::unique_ptr<PipeListener>> bind(asio::any_io_executor executor,
                                                const std::string& name) override {
        return host::bind_endpoint(std::move(executor), name);
    }
    asio::awaitable<PResult<std::unique_ptr<IpcStream>>> connect(const std::string& name) override {
        co_return co_await ipc::connect(name);
    }
};

}  // namespace quorvel::platform::testing::contract
