# cmake -DMANIFEST=<build>/install_manifest.txt -P Uninstall.cmake
# Removes every file the last install wrote, under $DESTDIR when it is set
# (the manifest lists the paths below the prefix without it), then the folders of the application's own (named
# kova-recorder) that this leaves empty. Shared folders such as
# share/applications stay, even when empty.
if(NOT MANIFEST OR NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "Nothing to uninstall: ${MANIFEST} is missing (run make install first)")
endif()
file(STRINGS "${MANIFEST}" files)
set(dirs "")
foreach(f IN LISTS files)
  set(f "$ENV{DESTDIR}${f}")
  if(IS_SYMLINK "${f}" OR EXISTS "${f}")
    message(STATUS "Removing ${f}")
    file(REMOVE "${f}")
    if(EXISTS "${f}")
      message(FATAL_ERROR "Cannot remove ${f}")
    endif()
  else()
    message(STATUS "Already gone: ${f}")
  endif()
  get_filename_component(d "${f}" DIRECTORY)
  list(APPEND dirs "${d}")
endforeach()
# Deepest folders first, climbing while a folder is empty and lies inside a
# folder named kova-recorder.
list(REMOVE_DUPLICATES dirs)
list(SORT dirs ORDER DESCENDING)
foreach(d IN LISTS dirs)
  while(d MATCHES "/kova-recorder(/|$)" AND IS_DIRECTORY "${d}")
    file(GLOB left "${d}/*" "${d}/.*")
    if(left)
      break()
    endif()
    file(REMOVE_RECURSE "${d}")
    get_filename_component(d "${d}" DIRECTORY)
  endwhile()
endforeach()
file(REMOVE "${MANIFEST}")
