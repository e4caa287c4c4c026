# An editor terminal's zsh: the person's ZDOTDIR back, so zsh reads their own files from here on,
# their .zshenv, then the marks of the prompt (precmd) and of each command run (preexec).
if [[ -n ${ZOV_USER_ZDOTDIR+set} ]]; then
  ZDOTDIR=$ZOV_USER_ZDOTDIR
  unset ZOV_USER_ZDOTDIR
else
  unset ZDOTDIR
fi
[[ -r ${ZDOTDIR:-$HOME}/.zshenv ]] && source "${ZDOTDIR:-$HOME}/.zshenv"
if [[ -o interactive ]]; then
  __zov_prompt_mark() { print -rn -- $'\e]133;D\a\e]133;A\a' }
  __zov_command_mark() { print -rn -- $'\e]133;C\a' }
  precmd_functions+=(__zov_prompt_mark)
  preexec_functions+=(__zov_command_mark)
fi
