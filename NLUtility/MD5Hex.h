// MD5 as 32 lower-case hex digits: the one digest behind every MD5 text
// of the utility kit.
#pragma once

#include <cstddef>
#include <string>

namespace kv::nlutility {

std::string md5Hex(const void* data, size_t size);

}  // namespace kv::nlutility
