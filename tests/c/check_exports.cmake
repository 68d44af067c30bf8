# Checks that a shared object exports exactly the expected functions, defines no
# other dynamic symbol, and has nothing of FFTW in its dynamic symbol table or
# among the libraries it needs (quvo's FFTW is a private copy).
# Run with -DNM=<nm> -DREADELF=<readelf> -DLIB=<shared object>
# -DEXPECTED=<semicolon-separated sorted list of the exported names>.
# Runs a tool on LIB and stores what it printed in `out`.
function(read_tool out)
  execute_process(COMMAND ${ARGN} ${LIB} OUTPUT_VARIABLE text RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${ARGN} failed on ${LIB}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

read_tool(listing ${NM} -D --defined-only)
string(REPLACE "\n" ";" lines "${listing}")
set(exported)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ([^ @]+)")
    list(APPEND exported "${CMAKE_MATCH_2}")
  endif()
endforeach()
list(SORT exported)
if(NOT exported STREQUAL EXPECTED)
  message(FATAL_ERROR "exported symbols of ${LIB}: ${exported}\nexpected exactly: ${EXPECTED}")
endif()

# Defined or not: an undefined fftw_ symbol would be resolved by whichever FFTW
# the process loaded first.
read_tool(all_symbols ${NM} -D)
string(REGEX MATCHALL "[^\n]*fftw[^\n]*" fftw_symbols "${all_symbols}")
if(fftw_symbols)
  message(FATAL_ERROR "FFTW symbols in the dynamic symbol table of ${LIB}: ${fftw_symbols}")
endif()

read_tool(dynamic ${READELF} -d)
string(REGEX MATCHALL "NEEDED[^\n]*" needed "${dynamic}")
string(REGEX MATCHALL "NEEDED[^\n]*fftw[^\n]*" needed_fftw "${dynamic}")
if(NOT needed OR needed_fftw)
  message(FATAL_ERROR "${LIB} needs a shared FFTW (or readelf listed nothing): ${needed}")
endif()
list(LENGTH EXPECTED count)
message(STATUS "3 passed, 0 failed: exactly the ${count} expected functions are exported, nothing of FFTW")
