# An editor terminal's bash reads this in place of ~/.bashrc: the files bash itself reads (those of a
# login shell when one was asked for; it has read /etc/bash.bashrc already), then the marks of each
# prompt, where it begins (first of the prompt commands, so that the mark goes out however long the
# person's own take), and of each command, where it runs (PS0, kept so however PS0 changes).
if [[ -n $ZOV_BASH_LOGIN ]]; then
  unset ZOV_BASH_LOGIN
  [[ -r /etc/profile ]] && . /etc/profile
  if [[ -r ~/.bash_profile ]]; then
    . ~/.bash_profile
  elif [[ -r ~/.bash_login ]]; then
    . ~/.bash_login
  elif [[ -r ~/.profile ]]; then
    . ~/.profile
  fi
  # As a login shell does when it exits, unless the person's files set what happens then.
  [[ -r ~/.bash_logout && -z $(trap -p EXIT) ]] && trap '. ~/.bash_logout' EXIT
else
  unset ZOV_BASH_LOGIN
  [[ -r ~/.bashrc ]] && . ~/.bashrc
fi

__zov_prompt_mark() {
  local status=$?
  printf '\033]133;D;%s\007\033]133;A\007' "$status"
  [[ $PS0 == *'\033]133;C\007'* ]] || PS0=${PS0-}'\033]133;C\007'
  return "$status"
}
# A bash before 5.1 runs only the first of an array.
if ((BASH_VERSINFO[0] > 5 || BASH_VERSINFO[0] == 5 && BASH_VERSINFO[1] >= 1)); then
  PROMPT_COMMAND=(__zov_prompt_mark "${PROMPT_COMMAND[@]}")
else
  PROMPT_COMMAND=__zov_prompt_mark${PROMPT_COMMAND:+$'\n'$PROMPT_COMMAND}
fi
