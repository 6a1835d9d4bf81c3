#pragma once

#include <cstdint>
#include <string>

// A fragmented MP4 or MOV (ftyp, moov, then moof + mdat pairs) cut short by
// a full disk ends inside a box. A cut inside a moof leaves a file that
// libavformat cannot open at all, a cut inside an mdat one whose last
// samples are missing. Cutting the file back to the end of its last
// complete fragment leaves everything before it playable.
//
// Returns the size the file has afterwards, or -1 when it could not be read
// or has no complete header (ftyp and moov); it is then left as it was.
int64_t muxer_trim_to_complete_fragments(const std::string& path);
