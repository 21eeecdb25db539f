# Copies the files the program reads from its working folder (sounds, logo) into DST.
file(GLOB wavs "${SRC}/wav/*.wav")
file(MAKE_DIRECTORY "${DST}/wav")
foreach(f ${wavs})
  file(COPY "${f}" DESTINATION "${DST}/wav")
endforeach()
if(EXISTS "${SRC}/logo.png")
  file(COPY "${SRC}/logo.png" DESTINATION "${DST}")
endif()
