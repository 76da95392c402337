# Embeds the OpenCL C sources into libmira.
#
# Every file under src/mira/platform/cl/sources/ (*.cl and *.h, tensorcore/ included) and the
# generated nargs.h become constant texts with an exported pointer each (tools/embed_cl_sources.py);
# the generated .cc and its header are appended to MIRA_EMBEDDED_SOURCES. A changed source
# regenerates the texts; a new or removed one reconfigures through CONFIGURE_DEPENDS.

set(MIRA_CL_SOURCE_DIR ${PROJECT_SOURCE_DIR}/src/mira/platform/cl/sources)
set(MIRA_CL_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
set(MIRA_CL_GENERATED_SOURCE_DIR ${MIRA_CL_GENERATED_DIR}/cl_sources)
file(MAKE_DIRECTORY ${MIRA_CL_GENERATED_SOURCE_DIR}
     ${MIRA_CL_GENERATED_DIR}/mira/platform/cl)

set(_mira_nargs_h ${MIRA_CL_GENERATED_SOURCE_DIR}/nargs.h)
add_custom_command(
  OUTPUT ${_mira_nargs_h}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/gen_nargs.py ${_mira_nargs_h}
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/gen_nargs.py
  COMMENT "Generating OpenCL header nargs.h"
  VERBATIM)

file(GLOB_RECURSE _mira_cl_files CONFIGURE_DEPENDS LIST_DIRECTORIES false
     ${MIRA_CL_SOURCE_DIR}/*.cl ${MIRA_CL_SOURCE_DIR}/*.h)
list(SORT _mira_cl_files)
set(_mira_cl_entries "nargs.h=${_mira_nargs_h}")
foreach(_file ${_mira_cl_files})
  file(RELATIVE_PATH _name ${MIRA_CL_SOURCE_DIR} ${_file})
  list(APPEND _mira_cl_entries "${_name}=${_file}")
endforeach()

set(_mira_embedded_cc ${MIRA_CL_GENERATED_DIR}/mira/platform/cl/embedded_cl_sources.cc)
set(_mira_embedded_h ${MIRA_CL_GENERATED_DIR}/mira/platform/cl/embedded_cl_sources.h)
add_custom_command(
  OUTPUT ${_mira_embedded_cc} ${_mira_embedded_h}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/embed_cl_sources.py
          ${_mira_embedded_cc} ${_mira_embedded_h} ${_mira_cl_entries}
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/embed_cl_sources.py ${_mira_nargs_h} ${_mira_cl_files}
  COMMENT "Embedding OpenCL C sources"
  VERBATIM)

list(APPEND MIRA_EMBEDDED_SOURCES ${_mira_embedded_cc} ${_mira_embedded_h})
