# Builds one manual page: SOURCE (scdoc) -> OUTPUT (gzipped man page). With
# GENERATOR, SOURCE is first passed through it (it puts in the settings list).
get_filename_component(output_dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${output_dir}")
set(scd "${OUTPUT}.scd")
set(roff "${OUTPUT}.roff")
if(GENERATOR)
  execute_process(COMMAND "${GENERATOR}" "${SOURCE}" "${scd}" COMMAND_ERROR_IS_FATAL ANY)
else()
  configure_file("${SOURCE}" "${scd}" COPYONLY)
endif()
execute_process(COMMAND "${SCDOC}" INPUT_FILE "${scd}" OUTPUT_FILE "${roff}" COMMAND_ERROR_IS_FATAL ANY)
# -n: no name or time stamp in the archive, so that the same page gives the same bytes.
execute_process(COMMAND gzip -9 -n -c "${roff}" OUTPUT_FILE "${OUTPUT}" COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE "${scd}" "${roff}")
