"""The package's version: the library's (VORN_VERSION_STRING in vorn.h),
under which every part of vorn is released together."""
__version__ = "1.0.0"
