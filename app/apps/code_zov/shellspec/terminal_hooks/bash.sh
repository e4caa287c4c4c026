# An editor terminal's bash reads this as its first prompt command, after the person's own start-up
# files: from then on each prompt is marked where it begins (PROMPT_COMMAND, in place of this file)
# and each command where it runs (PS0, kept so however PS0 changes).
__zov_prompt_mark() {
  local status=$?
  printf '\033]133;D;%s\007\033]133;A\007' "$status"
  [[ $PS0 == *'\033]133;C\007'* ]] || PS0=${PS0-}'\033]133;C\007'
  return "$status"
}
export -n PROMPT_COMMAND
# First, so that the mark goes out however long the person's own prompt commands take (a bash before
# 5.1 runs only the first of an array).
if ((BASH_VERSINFO[0] > 5 || BASH_VERSINFO[0] == 5 && BASH_VERSINFO[1] >= 1)); then
  PROMPT_COMMAND=(__zov_prompt_mark "${PROMPT_COMMAND[@]/'. "$ZOV_BASH_HOOKS"'/:}")
else
  PROMPT_COMMAND=__zov_prompt_mark$'\n'${PROMPT_COMMAND/'. "$ZOV_BASH_HOOKS"'/:}
fi
unset ZOV_BASH_HOOKS
__zov_prompt_mark
