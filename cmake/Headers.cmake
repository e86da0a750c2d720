# Headers are seen through the target that owns them, never through the source
# root. Each target puts its headers, under their path from the source root,
# into a folder of its own in the build tree; only the target and what links
# it get that folder on their include path. An include of a header whose
# target is not linked therefore fails to compile: the layers are the link
# graph, and the compiler holds them.
#
#   orva_headers(<target> [HEADERS <header>...])
#
# The header beside each of the target's C++ sources (Foo.cpp: Foo.h, where
# there is one) and the HEADERS named, paths relative to the current source
# folder. A library shares them with what links it (an interface library only
# with that); an executable keeps them to itself.
function(orva_headers target)
  cmake_parse_arguments(H "" "" "HEADERS" ${ARGN})
  get_target_property(type ${target} TYPE)
  set(headers ${H_HEADERS})
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(sources ${target} SOURCES)
    foreach(source IN LISTS sources)
      if(source MATCHES "\\.cpp$" AND NOT IS_ABSOLUTE "${source}")
        string(REGEX REPLACE "\\.cpp$" ".h" header "${source}")
        if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${header})
          list(APPEND headers ${header})
        endif()
      endif()
    endforeach()
  endif()
  list(REMOVE_DUPLICATES headers)

  set(stage ${PROJECT_BINARY_DIR}/headers/${target})
  file(REMOVE_RECURSE ${stage})
  foreach(header IN LISTS headers)
    cmake_path(ABSOLUTE_PATH header BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE from)
    if(NOT EXISTS ${from})
      message(FATAL_ERROR "orva_headers(${target}): no header ${from}")
    endif()
    cmake_path(RELATIVE_PATH from BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE rel)
    cmake_path(GET rel PARENT_PATH folder)
    file(MAKE_DIRECTORY ${stage}/${folder})
    file(CREATE_LINK ${from} ${stage}/${rel} SYMBOLIC)
  endforeach()

  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${stage})
  elseif(type STREQUAL "EXECUTABLE")
    target_include_directories(${target} PRIVATE ${stage})
  else()
    target_include_directories(${target} PUBLIC ${stage})
  endif()
endfunction()
