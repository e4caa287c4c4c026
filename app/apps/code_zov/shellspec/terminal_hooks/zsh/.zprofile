# See .zshenv.
__zov_source .zprofile
