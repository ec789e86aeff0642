# Writes BuiltIn.cpp with the build time (or SOURCE_DATE_EPOCH), the commit
# hash and the installed models directory (MODELS_DIR). Runs at every build; the file is rewritten only when its text changes.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(BUILTIN_COMPILE_TIME "$ENV{SOURCE_DATE_EPOCH}")
else()
  string(TIMESTAMP BUILTIN_COMPILE_TIME "%s" UTC)
endif()
set(BUILTIN_GIT_HASH "")
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse HEAD
                  WORKING_DIRECTORY "${SOURCE_DIR}"
                  OUTPUT_VARIABLE BUILTIN_GIT_HASH
                  RESULT_VARIABLE git_result
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT git_result EQUAL 0)
    set(BUILTIN_GIT_HASH "")
  endif()
endif()
set(BUILTIN_MODELS_DIR "${MODELS_DIR}")
configure_file("${SOURCE_DIR}/cmake/BuiltIn.cpp.in" "${OUTPUT}" @ONLY)
