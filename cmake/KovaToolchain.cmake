# Compiler flags shared by every target.
find_program(KOVA_CCACHE ccache)
if(KOVA_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${KOVA_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${KOVA_CCACHE})
endif()

find_program(KOVA_LLD ld.lld)
if(KOVA_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Floating point results are part of the contract: no contraction, no fast-math.
add_compile_options(-ffp-contract=off -fno-fast-math)

set(KOVA_WARNING_FLAGS -Wall -Wextra -Wshadow -Wnon-virtual-dtor)
if(KOVA_WERROR)
  list(APPEND KOVA_WARNING_FLAGS -Werror)
endif()

set(KOVA_SANITIZE "" CACHE STRING "Sanitizers to enable (e.g. address,undefined or thread)")
if(KOVA_SANITIZE)
  add_compile_options(-fsanitize=${KOVA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${KOVA_SANITIZE})
  # GCC's flow analysis at -O1 with the sanitizers' instrumentation reports variant and
  # shared_ptr members as maybe-uninitialized where they are not; the dev build keeps the check.
  list(APPEND KOVA_WARNING_FLAGS -Wno-maybe-uninitialized)
endif()
# At -O3 GCC 12 reports the same false positives through inlined optional/shared_ptr moves, and
# -Wrestrict ones inside std::string concatenation; the dev build keeps both checks.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  list(APPEND KOVA_WARNING_FLAGS -Wno-maybe-uninitialized -Wno-restrict)
endif()
