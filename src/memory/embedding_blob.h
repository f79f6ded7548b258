// The embedding blob, under the memory engine's name. The codec itself lives
// in the storage layer (db/embedding_blob.h) because recall decodes blobs
// inside `Database::search_memories_in_conversation`.
#pragma once

#include "db/embedding_blob.h"

namespace quillo::memory {

using db::decode_embedding;
using db::encode_embedding;

}  // namespace quillo::memory
