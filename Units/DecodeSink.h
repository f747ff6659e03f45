// The decode path: every transfer except the update list is decompressed (bzip2), written
// to its file and checked against its MD5 while it arrives. One fetch phase is one
// continuous sequence of bzip2 streams, one per file entry in list order, whatever the
// number of transfers that deliver it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace units {

// libcurl write function; userdata is the TDownloaderThread. Returns size * count when
// every byte was handled, 0 to abort the transfer.
size_t DecodeSink(char* data, size_t size, size_t count, void* userdata);

// bzip2 compression (block size 9) of a narrow text, for the batch request's name list.
std::string CompressText(std::string_view text);

}  // namespace units
