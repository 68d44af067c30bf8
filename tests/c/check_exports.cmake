# Checks that a shared object exports exactly the expected functions, defines no
# other dynamic symbol, and has nothing of FFTW in its dynamic symbol table or
# among the libraries it needs (quvo's FFTW is a private copy).
# Run with -DNM=<nm> -DREADELF=<readelf> -DLIB=<shared object>
# -DEXPECTED=<semicolon-separated sorted list of the exported names>.
execute_process(COMMAND ${NM} -D --defined-only ${LIB}
                OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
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
execute_process(COMMAND ${NM} -D ${LIB} OUTPUT_VARIABLE all_symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[^\n]*fftw[^\n]*" fftw_symbols "${all_symbols}")
if(fftw_symbols)
  message(FATAL_ERROR "FFTW symbols in the dynamic symbol table of ${LIB}: ${fftw_symbols}")
endif()

execute_process(COMMAND ${READELF} -d ${LIB} OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "readelf failed on ${LIB}")
endif()
string(REGEX MATCHALL "NEEDED[^\n]*" needed "${dynamic}")
string(REGEX MATCHALL "NEEDED[^\n]*fftw[^\n]*" needed_fftw "${dynamic}")
if(NOT needed OR needed_fftw)
  message(FATAL_ERROR "${LIB} needs a shared FFTW (or readelf listed nothing): ${needed}")
endif()
list(LENGTH EXPECTED count)
message(STATUS "3 passed, 0 failed: exactly the ${count} expected functions are exported, nothing of FFTW")
