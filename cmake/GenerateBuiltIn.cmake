# Writes BuiltIn.cpp with the build time (or SOURCE_DATE_EPOCH), the commit
# hash, the version (VERSION), the installed models directory (MODELS_DIR), the
# package's settings directory and the unit's working directory (CONFIG_DIR,
# UNIT_WORKING_DIR), and from the set-up script and packaging/models.sha256 the
# directory the script installs the face models into and the models' identity
# (the package they come from, each file's SHA-256). Runs at every build; the
# file is rewritten only when its text changes.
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
set(BUILTIN_VERSION "${VERSION}")
set(BUILTIN_MODELS_DIR "${MODELS_DIR}")
set(BUILTIN_CONFIG_DIR "${CONFIG_DIR}")
set(BUILTIN_UNIT_WORKING_DIR "${UNIT_WORKING_DIR}")

file(STRINGS "${SOURCE_DIR}/scripts/setup.d/models.sh" package_line REGEX "^package=\"[^\"]+\"$")
string(REGEX REPLACE "^package=\"([^\"]+)\"$" "\\1" BUILTIN_MODELS_SOURCE "${package_line}")
if(BUILTIN_MODELS_SOURCE STREQUAL "")
  message(FATAL_ERROR "scripts/setup.d/models.sh names no package=\"...\"")
endif()
# Where the set-up script installs the models when BIOMETRY_MODELS_DIR is not set.
file(STRINGS "${SOURCE_DIR}/scripts/setup.d/models.sh" target_line REGEX "^target=\"\\$\\{BIOMETRY_MODELS_DIR:-[^}]+\\}\"$")
string(REGEX REPLACE "^target=\"\\$\\{BIOMETRY_MODELS_DIR:-([^}]+)\\}\"$" "\\1" BUILTIN_SETUP_MODELS_DIR "${target_line}")
if(BUILTIN_SETUP_MODELS_DIR STREQUAL "")
  message(FATAL_ERROR "scripts/setup.d/models.sh names no default target directory")
endif()
set(BUILTIN_MODEL_FILES "")
file(STRINGS "${SOURCE_DIR}/packaging/models.sha256" model_lines)
foreach(line ${model_lines})
  if(line MATCHES "^([0-9a-f]+)  ([A-Za-z0-9_.-]+)$")
    string(APPEND BUILTIN_MODEL_FILES "    { \"${CMAKE_MATCH_2}\", \"${CMAKE_MATCH_1}\" },\n")
  endif()
endforeach()
if(BUILTIN_MODEL_FILES STREQUAL "")
  message(FATAL_ERROR "packaging/models.sha256 lists no model file")
endif()
configure_file("${SOURCE_DIR}/cmake/BuiltIn.cpp.in" "${OUTPUT}" @ONLY)
