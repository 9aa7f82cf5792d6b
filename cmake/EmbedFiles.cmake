# cindral_embed_folder(<folder> <function> <out cpp>): compresses every file of <folder> (not
# recursive) into one Brotli stream with the `brotli` tool and writes a C++ table defining
# embedded::<function>() with the files keyed "/<name>".
# cindral_embed_files(<function> <out cpp> <file>...): the same for the files named.
find_program(BROTLI_TOOL brotli REQUIRED)

function(cindral_embed_folder folder function out_cpp)
  file(GLOB files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${folder}/*")
  cindral_embed_files(${function} ${out_cpp} ${files})
endfunction()

function(cindral_embed_files function out_cpp)
  set(files ${ARGN})
  list(SORT files)
  get_filename_component(out_dir "${out_cpp}" DIRECTORY)
  set(work "${out_dir}/${function}")
  file(MAKE_DIRECTORY "${work}")
  set(manifest_text "")
  set(compressed_files "")
  foreach(f IN LISTS files)
    get_filename_component(name "${f}" NAME)
    if(name MATCHES "^\\." OR name MATCHES "~$")
      continue()
    endif()
    set(br "${work}/${name}.br")
    add_custom_command(OUTPUT "${br}"
      COMMAND "${BROTLI_TOOL}" --best --force --output=${br} ${f}
      DEPENDS "${f}"
      COMMENT "Compressing ${name}" VERBATIM)
    string(APPEND manifest_text "/${name}|${br}|${f}\n")
    list(APPEND compressed_files "${br}" "${f}")
  endforeach()
  file(CONFIGURE OUTPUT "${work}/manifest.txt" CONTENT "${manifest_text}")
  add_custom_command(OUTPUT "${out_cpp}"
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${work}/manifest.txt -DOUT=${out_cpp}
            -DFUNCTION=${function} -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${compressed_files} "${work}/manifest.txt" ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${folder}" VERBATIM)
endfunction()
