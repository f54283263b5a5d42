#pragma once
// The steps of the icon chain, open to the tests.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal.hpp"

namespace quorvel::platform_windows::app_icon {

// Width × height × 4 bytes, B, G, R, A, rows top to bottom.
struct Pixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bgra;
};

std::optional<HICON> file_icon(const wchar_t* path, DWORD attributes, UINT flags);
std::optional<Pixels> icon_pixels(HICON icon);
std::optional<Pixels> bitmap_pixels(HBITMAP bitmap);
bool is_stock(const Pixels& pixels);
// Undoes premultiplied alpha in place.
void unpremultiply(Pixels& pixels);
std::optional<std::vector<std::uint8_t>> encode_png(Pixels pixels);

}  // namespace quorvel::platform_windows::app_icon
