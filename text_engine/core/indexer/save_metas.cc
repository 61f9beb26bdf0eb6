#include "text_engine/core/indexer/save_metas.h"

#include <string>

namespace brennox::indexer::segment_updater {

error::Result<void> save_metas(const index::IndexMeta& metas,
                               const directory::Directory& directory) {
  std::string buffer;
  buffer.reserve(128);
  buffer += index::meta_file_contents(metas);
  KOVA_TRY(directory.sync_directory());
  KOVA_TRY(directory.atomic_write(directory::META_FILEPATH, common::as_bytes(buffer)));
  // The rename of atomic_write is durable only once the directory is synced.
  KOVA_TRY(directory.sync_directory());
  return {};
}

}  // namespace brennox::indexer::segment_updater
