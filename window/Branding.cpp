/*
 * Reads the product's display name out of the resources, copying the stored bytes unchanged, and
 * builds the play text from a name given to it.
 */
#include "window/Branding.h"

namespace window {

std::string ProductName(const platform::ResourceArchive& resources, const std::string& designCaption) {
  std::optional<std::vector<uint8_t>> text = resources.Load(platform::ResourceType::StringTable, kProductNameTextId);
  if (!text || text->empty()) return designCaption;
  return std::string(text->begin(), text->end());
}

std::string PlayText(const std::string& productName) { return "Play " + productName; }

}  // namespace window
