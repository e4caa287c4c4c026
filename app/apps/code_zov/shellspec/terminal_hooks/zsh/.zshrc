# See .zshenv. The marks of each prompt, where it begins (first of the precmd hooks, so that the mark
# goes out however long the person's own take), and of each command, where it runs.
__zov_prompt_mark() { print -rn -- $'\e]133;D\a\e]133;A\a' }
__zov_command_mark() { print -rn -- $'\e]133;C\a' }
if [[ -o login ]]; then __zov_source .zshrc; else __zov_source .zshrc last; fi
precmd_functions=(__zov_prompt_mark $precmd_functions)
preexec_functions+=(__zov_command_mark)
