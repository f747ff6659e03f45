/*
 * Settles which channel a launcher belongs to and which one a signed list names, so that the two
 * can be compared. A launcher's name comes from its stamp or else its address, a list's from a
 * tab-separated field of the trusted comment. TrustedCommentFor writes that field and
 * TrustedChannel reads it back. Names taken from an address or a comment must pass the same
 * CheckChannelName.
 */
#include "Units/trust/Channel.h"

#include <vector>

#include "platform/Text.h"

namespace units {
namespace {

constexpr std::string_view kChannelField = "channel:";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%41" becomes "A"; a "%" without two hexadecimal digits stays as it is.
std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so an escape cut short at the end, such as "%4", is
    // copied unchanged. "%41" gives 4 * 16 + 1 = 65, the letter A.
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view comment) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    const size_t tab = comment.find('\t', start);
    fields.push_back(comment.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

}  // namespace

platform::Status CheckChannelName(std::string_view name) {
  if (name.empty()) return platform::Error{"a channel name must not be empty"};
  if (name.size() > kMaxChannelBytes) {
    return platform::Error{"a channel name is at most " + std::to_string(kMaxChannelBytes) + " bytes long"};
  }
  // BoundedText escapes broken UTF-8 and control characters: a name it keeps is clean.
  if (platform::BoundedText(name, kMaxChannelBytes) != name || name.find_first_of("\t\n\r") != std::string_view::npos) {
    return platform::Error{"a channel name must be UTF-8 text without control characters"};
  }
  return {};
}

std::string ChannelOfAddress(std::string_view address) {
  const size_t scheme = address.find("://");
  std::string_view rest = scheme == std::string_view::npos ? address : address.substr(scheme + 3);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  std::string_view path = rest.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Decoding comes after the split, so an escaped slash ("%2F") stays within the name. When the
  // path was slashes alone, nothing is left of it: rfind gives npos, npos + 1 wraps to 0, and the
  // empty name is refused below.
  const std::string last = PercentDecoded(path.substr(path.rfind('/') + 1));
  if (!CheckChannelName(last)) return {};
  return last;
}

std::string LauncherChannel(std::string_view stamped, std::string_view address) {
  return stamped.empty() ? ChannelOfAddress(address) : std::string(stamped);
}

platform::Result<std::optional<std::string>> TrustedChannel(std::string_view trustedComment) {
  std::optional<std::string> channel;
  for (std::string_view field : Fields(trustedComment)) {
    if (!field.starts_with(kChannelField)) continue;
    if (channel) return platform::Error{"the signature names its channel twice"};
    field.remove_prefix(kChannelField.size());
    // A field without a name is an error, unlike a missing field: "channel:" leaves an empty name,
    // which CheckChannelName refuses.
    if (platform::Status named = CheckChannelName(field); !named) {
      return platform::Error{"the signature's channel is no channel name (" + named.error().Message() + ")"};
    }
    channel = std::string(field);
  }
  return channel;
}

std::string TrustedCommentFor(uint64_t seconds, std::string_view channel) {
  std::string comment = "timestamp:" + std::to_string(seconds) + "\tfile:files.xml\thashed";
  // The name is written as given, so the caller must pass one that CheckChannelName accepts; a tab
  // in it would end the field early.
  if (!channel.empty()) comment += "\t" + std::string(kChannelField) + std::string(channel);
  return comment;
}

}  // namespace units
