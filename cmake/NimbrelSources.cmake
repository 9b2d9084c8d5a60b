# nimbrel_sources(<var> <dir>...): the .cpp files directly in each folder.
# Folders are globbed so that adding a file needs no edit here; CONFIGURE_DEPENDS
# makes Ninja notice new files.
function(nimbrel_sources out)
  set(all)
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    list(APPEND all ${found})
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()
