# An editor terminal's zsh reads its start-up files from here: each of ours reads the person's own
# (from their ZDOTDIR, or home) as zsh would, with their ZDOTDIR in place meanwhile. The last one
# zsh reads gives their ZDOTDIR back for good; .zshrc adds the hooks after their .zshrc.
__zov_hooks=${ZDOTDIR}
if [[ -n ${ZOV_USER_ZDOTDIR+set} ]]; then
  __zov_zdotdir=$ZOV_USER_ZDOTDIR
  unset ZOV_USER_ZDOTDIR
fi

# Runs the person's file `$1` with their ZDOTDIR; ours again after it, unless `$2` says it was the last.
__zov_source() {
  if [[ -n ${__zov_zdotdir+set} ]]; then ZDOTDIR=$__zov_zdotdir; else unset ZDOTDIR; fi
  [[ -r ${ZDOTDIR:-$HOME}/$1 ]] && source "${ZDOTDIR:-$HOME}/$1"
  # Their file may have moved their ZDOTDIR: zsh would read the next ones from there.
  if [[ -n ${ZDOTDIR+set} ]]; then __zov_zdotdir=$ZDOTDIR; else unset __zov_zdotdir; fi
  if [[ -z $2 ]]; then
    ZDOTDIR=$__zov_hooks
  else
    unset __zov_hooks __zov_zdotdir
    unfunction __zov_source
  fi
}

if [[ -o interactive ]]; then __zov_source .zshenv; else __zov_source .zshenv last; fi
