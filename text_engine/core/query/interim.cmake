kova_glob_sources(Q_SOURCES Q_TESTS
  ${CMAKE_CURRENT_SOURCE_DIR}/core/query
  ${CMAKE_CURRENT_SOURCE_DIR}/core/docset
  ${CMAKE_CURRENT_SOURCE_DIR}/core/fieldnorm)
kova_library(brennox_query_interim SOURCES ${Q_SOURCES} DEPS brennox_foundations kova_common fmt::fmt)
kova_test(brennox_query_interim_test SOURCES ${Q_TESTS} DEPS brennox_query_interim)
