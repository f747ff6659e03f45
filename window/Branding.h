// The product's name as players read it: the window's title and class, the desktop
// entry's comment "Play NAME", and stampwright --show. An admin sets it with
// stampwright --name, which stores it as a string-table text beside the plain texts that
// accompany the settings; the default resources carry the name of the unbranded build.
#pragma once

#include <cstdint>
#include <string>

#include "platform/format/Resources.h"

namespace window {

// The string-table text that holds the product's name.
inline constexpr uint16_t kProductNameTextId = 64838;

// The product's name: the string-table text kProductNameTextId, or `designCaption` (the
// stored design's caption) when the resources carry no such text or an empty one.
std::string ProductName(const platform::ResourceArchive& resources, const std::string& designCaption);

// The product's application id, reverse-DNS style as desktop entry ids and Wayland app
// ids are: "org.NAME.Launcher" with NAME the product's name in lower case, each run of
// characters other than ASCII letters and digits one "_" ("game" for a name without
// any, "_" before a leading digit). It is the Wayland app id, the X11 window class and
// the desktop entry's id, so docks match the window with its entry.
std::string ApplicationId(const std::string& productName);

// The desktop entry's comment for the product: "Play NAME".
std::string PlayText(const std::string& productName);

}  // namespace window
