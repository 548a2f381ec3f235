# Warnings are errors on our own code (not on third-party headers, which come in as system includes).
# GCC builds the regular and sanitizer trees, clang the fuzzers: flags one of them lacks are given
# only to the other. GCC is the judge: clang (fuzz builds only) reports its extra findings without
# failing, so that a fuzz run never breaks on a warning nobody else's compiler can see.
# GCC 12 at -O3 reports -Wrestrict, -Warray-bounds and -Wstringop-overread/-overflow inside libstdc++'s
# own inlined code (string concatenation, vector growth and copies: known false positives of that
# release, gone in GCC 13), so with GCC 12 they stay warnings.
# Warnings are errors while developing and in CI; packagers building with another compiler release
# turn that off with -DVELLUMOR_WERROR=OFF (the warnings are still shown).
option(VELLUMOR_WERROR "Treat compiler warnings on our own code as errors" ON)
function(vellumor_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic $<$<BOOL:${VELLUMOR_WERROR}>:-Werror>
    -Wnon-virtual-dtor -Woverloaded-virtual -Wimplicit-fallthrough
    -Wno-missing-field-initializers
    $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-error=restrict -Wno-error=stringop-overread -Wno-error=stringop-overflow -Wno-error=array-bounds>
    $<$<CXX_COMPILER_ID:Clang>:-Wshadow-uncaptured-local -Wno-error>)
endfunction()
