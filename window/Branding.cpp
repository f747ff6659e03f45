#include "window/Branding.h"

namespace window {

std::string ProductName(const platform::ResourceArchive& resources, const std::string& designCaption) {
  std::optional<std::vector<uint8_t>> text = resources.Load(platform::ResourceType::StringTable, kProductNameTextId);
  if (!text || text->empty()) return designCaption;
  return std::string(text->begin(), text->end());
}

std::string ApplicationId(const std::string& productName) {
  std::string element;
  bool gap = false;
  for (const char c : productName) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter) {
      gap = !element.empty();
      continue;
    }
    if (gap) element += '_';
    gap = false;
    element += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (element.empty()) element = "game";
  // An element of an id must not begin with a digit.
  if (element.front() >= '0' && element.front() <= '9') element.insert(element.begin(), '_');
  return "org." + element + ".Launcher";
}

std::string PlayText(const std::string& productName) { return "Play " + productName; }

}  // namespace window
