// The committing write of meta.json: the metas as pretty JSON and a line feed, written with
// the directory's atomic_write between two directory syncs, so that a commit reported as done
// survives a power failure.
#pragma once

#include "text_engine/core/directory/directory.h"
#include "text_engine/core/error/error.h"
#include "text_engine/core/index/index_meta.h"

namespace brennox::indexer::segment_updater {

// Syncs the directory, replaces meta.json, syncs again. Every failure is IoError; nothing is
// written after a failed step.
error::Result<void> save_metas(const index::IndexMeta& metas,
                               const directory::Directory& directory);

}  // namespace brennox::indexer::segment_updater
