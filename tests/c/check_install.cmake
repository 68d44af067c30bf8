# Installs the build tree into a scratch prefix, then builds and runs a program
# against it twice: once through the CMake package, once through pkg-config.
# Run with -DBUILD=<build dir> -DSOURCE=<tests/c> -DWORK=<scratch dir>
# -DGENERATOR=... -DMAKE_PROGRAM=... -DC_COMPILER=... -DPKG_CONFIG=...
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(failed)
    message(FATAL_ERROR "${what} failed:\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
run("install" ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})

file(GLOB_RECURSE pc_files ${prefix}/*/quvo.pc)
file(GLOB_RECURSE config_files ${prefix}/*/quvoConfig.cmake)
file(GLOB_RECURSE sonames ${prefix}/*/libquvo.so.0)
foreach(item IN ITEMS pc_files config_files sonames)
  if(NOT ${item})
    message(FATAL_ERROR "nothing installed for ${item}")
  endif()
endforeach()
if(NOT EXISTS ${prefix}/include/quvo.h)
  message(FATAL_ERROR "quvo.h is not installed under ${prefix}/include")
endif()

run("configure the consumer" ${CMAKE_COMMAND} -S ${SOURCE}/consumer -B ${WORK}/consumer
    -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_C_COMPILER=${C_COMPILER}
    -DCMAKE_PREFIX_PATH=${prefix})
run("build the consumer" ${CMAKE_COMMAND} --build ${WORK}/consumer)
run("run the consumer" ${WORK}/consumer/consumer)

get_filename_component(pc_dir ${pc_files} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
run("pkg-config" ${PKG_CONFIG} --cflags --libs quvo)
string(STRIP "${run_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
get_filename_component(lib_dir ${sonames} DIRECTORY)
run("compile through pkg-config" ${C_COMPILER} -std=c99 ${SOURCE}/consumer/main.c ${flags}
    -Wl,-rpath,${lib_dir} -o ${WORK}/pc_consumer)
run("run the pkg-config consumer" ${WORK}/pc_consumer)
message(STATUS "2 passed, 0 failed: installed package found through CMake and pkg-config")
