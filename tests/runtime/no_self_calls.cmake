# Fails when the image objects that implement the C block routines call
# any of them: a loop the compiler turned into a memset call inside memset
# would recurse for ever in the image. Other objects may call them freely.
# Usage: cmake -DOBJDUMP=... -DOBJECTS=a.o;b.o -P no_self_calls.cmake
list(FILTER OBJECTS INCLUDE REGEX "/memory(_c)?\\.cpp\\.o$")
list(LENGTH OBJECTS count)
if(NOT count EQUAL 2)
  message(FATAL_ERROR "expected the two block-routine objects, found: ${OBJECTS}")
endif()
foreach(object ${OBJECTS})
  execute_process(COMMAND ${OBJDUMP} -dr ${object} OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${object}")
  endif()
  string(REGEX MATCH "R_X86_64_(PLT32|PC32)[ \t]+(memset|memcpy|memmove|bcmp)[-+]" call "${listing}")
  if(call)
    message(FATAL_ERROR "${object} calls a C block routine: ${call}")
  endif()
endforeach()
