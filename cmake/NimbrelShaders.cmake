# Shaders. GLSL 4.50 sources sit beside the code that uses them and are compiled at build time
# to SPIR-V 1.0, checked by the SPIR-V validator and written into the build tree as uint32 arrays.
#
#   nimbrel_add_shaders(TARGET <target> SOURCES <shader files...> [SUBDIR <dir>])
#
# Each source "<dir>/<name>.<stage>" (stage: vert, frag, comp, ...) becomes the header
# "<SUBDIR>/<name>_<stage>.spv.h" in the generated include root, declaring
#   const uint32_t <name>_<stage>[] = {...};
# SUBDIR defaults to the source's directory relative to the project root, so the header is
# included like a checked-in one, e.g. "stream-servers/vulkan/Compositor_frag.spv.h".
find_program(NIMBREL_GLSLANG glslangValidator REQUIRED)
find_program(NIMBREL_SPIRV_VAL spirv-val REQUIRED)
if(NOT DEFINED NIMBREL_GENERATED_DIR)
  set(NIMBREL_GENERATED_DIR "${PROJECT_BINARY_DIR}/generated")
endif()

function(nimbrel_add_shaders)
  cmake_parse_arguments(S "" "TARGET;SUBDIR" "SOURCES" ${ARGN})
  if(NOT S_TARGET OR NOT S_SOURCES)
    message(FATAL_ERROR "nimbrel_add_shaders needs TARGET and SOURCES")
  endif()
  set(headers)
  foreach(src IN LISTS S_SOURCES)
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_filename_component(name "${abs}" NAME_WE)
    get_filename_component(ext "${abs}" LAST_EXT)
    string(SUBSTRING "${ext}" 1 -1 stage)
    if(S_SUBDIR)
      set(subdir "${S_SUBDIR}")
    else()
      get_filename_component(dir "${abs}" DIRECTORY)
      file(RELATIVE_PATH subdir "${PROJECT_SOURCE_DIR}" "${dir}")
    endif()
    set(var "${name}_${stage}")
    set(out_dir "${NIMBREL_GENERATED_DIR}/${subdir}")
    set(header "${out_dir}/${var}.spv.h")
    set(spv "${out_dir}/${var}.spv")
    add_custom_command(
      OUTPUT "${header}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${out_dir}"
      # The binary for the validator, then the same module as a C array of uint32 words.
      COMMAND "${NIMBREL_GLSLANG}" -V --target-env vulkan1.0 -S ${stage} -o "${spv}" "${abs}"
      COMMAND "${NIMBREL_SPIRV_VAL}" --target-env vulkan1.0 "${spv}"
      COMMAND "${NIMBREL_GLSLANG}" -V --target-env vulkan1.0 -S ${stage} --vn ${var}
              -o "${header}" "${abs}"
      DEPENDS "${abs}"
      COMMENT "Compiling shader ${subdir}/${name}.${stage}"
      VERBATIM)
    list(APPEND headers "${header}")
  endforeach()
  target_sources(${S_TARGET} PRIVATE ${headers})
  target_include_directories(${S_TARGET} PUBLIC "${NIMBREL_GENERATED_DIR}")
endfunction()
