// Channels: the name a signed update list carries for the server folder it was published
// for, so that one publisher's key can sign the lists of many folders (a live and a beta
// server, several games) without a launcher of one taking the list of another.
//
// publish writes the name into the signature's trusted comment as one more tab-separated
// field after minisign's own, "timestamp:SECONDS<TAB>file:files.xml<TAB>hashed<TAB>channel:NAME",
// so it is signed with the list; a launcher compares it with its own channel: the one
// stamped into it, or else the last folder name of its base address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Status.h"

namespace units {

inline constexpr size_t kMaxChannelBytes = 200;

// A channel name is UTF-8 text of 1 to kMaxChannelBytes bytes without control
// characters (a tab would end the comment's field). The error says what is wrong.
platform::Status CheckChannelName(std::string_view name);

// The channel a launcher without a stamped one belongs to: the last non-empty folder name
// of the address's path, percent-decoded ("http://host/games/live/" gives "live"). Empty
// for an address at a site's root, or one whose last name is no channel name: such a
// launcher has no channel of its own.
std::string ChannelOfAddress(std::string_view address);

// The stamped channel when there is one, else ChannelOfAddress(address).
std::string LauncherChannel(std::string_view stamped, std::string_view address);

// The channel field of a trusted comment: nothing when the comment has none (a list
// signed by an older publish, or by minisign with its own comment). An error when it
// names a channel twice or a name that is none.
platform::Result<std::optional<std::string>> TrustedChannel(std::string_view trustedComment);

// The trusted comment publish signs: minisign's own form with the signing time, then the
// channel field when `channel` is not empty.
std::string TrustedCommentFor(uint64_t seconds, std::string_view channel);

}  // namespace units
