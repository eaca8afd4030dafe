#pragma once

#include <cstdint>
#include <string>

// Writes a copy of a PE32+ image whose preferred base is newBase: every DIR64 base relocation is
// applied by the difference and the header's ImageBase changed, so the loader maps the copy there
// without relocating it (Wine keeps an image at its preferred base whenever that is free). Debug
// sections are left as they are. False, with the reason in error, when the image has no
// relocations or cannot be read or written. Paths are Win32 paths.
bool WriteRebasedImage(const std::wstring& source, const std::wstring& destination, uint64_t newBase,
                       std::string& error);
