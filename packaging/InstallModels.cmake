# Install step of the face models: every file named in the list must be in the
# source directory with exactly its SHA-256, or the install (and the package) fails.
file(STRINGS "${BIOMETRY_MODELS_LIST}" entries REGEX "^[0-9a-f]+ +[^ ]+$")
foreach(entry ${entries})
  string(REGEX REPLACE "^([0-9a-f]+) +([^ ]+)$" "\\1" expected "${entry}")
  string(REGEX REPLACE "^([0-9a-f]+) +([^ ]+)$" "\\2" name "${entry}")
  set(source "${BIOMETRY_MODELS_SOURCE_DIR}/${name}")
  if(NOT EXISTS "${source}")
    message(FATAL_ERROR "face model ${source} is missing: run scripts/setup.sh (or set BIOMETRY_MODELS_SOURCE_DIR)")
  endif()
  file(SHA256 "${source}" actual)
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "face model ${source} has SHA-256 ${actual}, expected ${expected}")
  endif()
  file(INSTALL DESTINATION "${BIOMETRY_MODELS_DIR}" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${source}")
endforeach()
