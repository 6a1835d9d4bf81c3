/*
 * Gives media code the scratch-file folder that AppPaths provides.
 */
#include "platform/media/ScratchDir.h"

#include "platform/foundation/AppPaths.h"

namespace kv::media {

std::filesystem::path scratchDir() { return kv::foundation::AppPaths::scratchDir(); }

}  // namespace kv::media
