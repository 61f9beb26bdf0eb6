// Fixtures shared by the text engine's tests and benchmarks (sample documents, schemas,
// in-memory directories, term and postings oracles). Header-only: the tests include what they
// need from this folder by path, so no library target is involved. A fixture moves here as
// soon as a second test needs it.
#pragma once

namespace brennox::testing {}  // namespace brennox::testing
