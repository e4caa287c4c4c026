// The translation unit the shared precompiled header is made for (cmake/zov.cmake).
