#pragma once
// Text recognition of a captured strip with the Windows OCR engine.
#include <optional>

#include "quorvel/platform/records.hpp"
#include "quorvel/platform_windows/windows.hpp"
#include "winrt/ocr_engine.hpp"

namespace quorvel::platform_windows::screen_text {

// The lines the engine finds in the pixels, waiting for it without a time limit; none when the
// bitmap cannot be made or recognition fails. An empty list when the image has no text.
std::optional<platform::ScreenText> recognize(winrt::IOcrEngine& engine, const Pixels& pixels);

}  // namespace quorvel::platform_windows::screen_text
