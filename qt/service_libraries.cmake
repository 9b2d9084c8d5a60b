# Libraries of the download service: the network client of the user record, the
# platform keyring for its token, OpenSSL for the request token and forum bodies.
find_package(Qt5 5.15 REQUIRED COMPONENTS Network)
find_package(Qt5Keychain REQUIRED)
target_link_libraries(nimbrel_service PUBLIC Qt5::Network qt5keychain OpenSSL::Crypto)
