# See .zshenv.
__zov_source .zlogin last
