# Writes the runner's version source: the project version and, in a git checkout of this
# tree, the commit it was built from. Run at every build, it rewrites the file only when
# either changes, so a new commit recompiles one source.
#   cmake -DSOURCE_DIR=... -DVERSION=... -DOUTPUT=... [-DGIT=...] -P Version.cmake
set(commit "")
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
    OUTPUT_VARIABLE top RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  # A tree unpacked inside another repository is not that repository's commit.
  if(rc EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" source)
  endif()
  if(rc EQUAL 0 AND top STREQUAL source)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
      OUTPUT_VARIABLE commit RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT rc EQUAL 0)
      set(commit "")
    else()
      execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
        OUTPUT_VARIABLE changes RESULT_VARIABLE rc ERROR_QUIET)
      if(rc EQUAL 0 AND NOT changes STREQUAL "")
        string(APPEND commit ", with local changes")
      endif()
    endif()
  endif()
endif()
set(text "// Written at build time by cmake/Version.cmake.
#include \"runner/Options.h\"

namespace Runner {
char const* const kVersion = \"${VERSION}\";
char const* const kCommit = \"${commit}\";
}  // namespace Runner
")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
