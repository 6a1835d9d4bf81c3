// The compiled part of Asio (with its TLS layer) and of Beast, built once
// for every user (cmake/Deps.cmake): header-only, each source that used them
// compiled the reactor, the TLS engine, the HTTP parser and the WebSocket
// deflate code again.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
