# Warnings are errors on our own code (not on third-party headers, which come in as system includes).
# GCC builds the regular and sanitizer trees, clang the fuzzers: flags one of them lacks are given
# only to the other. GCC is the judge: clang (fuzz builds only) reports its extra findings without
# failing, so that a fuzz run never breaks on a warning nobody else's compiler can see.
# GCC 12 at -O3 reports -Wrestrict inside libstdc++'s own string concatenation (a known false positive
# of that release), so in optimised builds it stays a warning.
function(vellumor_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Werror
    -Wnon-virtual-dtor -Woverloaded-virtual -Wimplicit-fallthrough
    -Wno-missing-field-initializers
    $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-error=restrict>
    $<$<CXX_COMPILER_ID:Clang>:-Wshadow-uncaptured-local -Wno-error>)
endfunction()
