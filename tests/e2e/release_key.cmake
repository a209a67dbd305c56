# Writes the header that gives a release-test program the public key made by
# tools/sign-manifest keygen: cmake -DPUB=<update-signing.pub> -DOUT=<header> -P release_key.cmake
file(READ ${PUB} key)
string(STRIP "${key}" key)
file(WRITE ${OUT} "#define QUORVANE_RELEASE_UPDATE_KEY \"${key}\"\n")
