# Starts an editor terminal's shell, the words "$@", with hooks that mark its main prompt and the
# commands it runs (OSC 133 A, C and D) for the worker, which takes the marks out of the output. The
# shell reads the person's own start-up files as it would, and the hooks after them. A shell not
# known here, or one given a command or a script to run (it shows no prompt), starts unchanged.
hooks=${0%/*}
shell=$1
shift
for word do
  case $word in -*c* | [!-]*) exec "$shell" "$@" ;; esac
done
case ${shell##*/} in
bash)
  # bash stays the shell it was asked to be (a login shell reads no file of ours): its prompt
  # command, from the environment, reads the hooks once the person's own files have run, unless
  # those files replace it.
  ZOV_BASH_HOOKS=$hooks/bash.sh PROMPT_COMMAND='. "$ZOV_BASH_HOOKS"' exec "$shell" "$@"
  ;;
zsh)
  # Every zsh reads $ZDOTDIR/.zshenv first; ours gives the person's ZDOTDIR back before anything else.
  if [ "${ZDOTDIR+set}" = set ]; then ZOV_USER_ZDOTDIR=$ZDOTDIR; export ZOV_USER_ZDOTDIR; fi
  ZDOTDIR=$hooks/zsh exec "$shell" "$@"
  ;;
fish)
  # Run after fish's own configuration.
  ZOV_FISH_HOOKS=$hooks/hooks.fish exec "$shell" --init-command 'source $ZOV_FISH_HOOKS; set -e ZOV_FISH_HOOKS' "$@"
  ;;
sh | dash)
  # An interactive sh reads the file $ENV names last; ours reads the person's own first.
  if [ "${ENV+set}" = set ]; then ZOV_USER_ENV=$ENV; export ZOV_USER_ENV; fi
  ENV=$hooks/sh.rc exec "$shell" "$@"
  ;;
esac
exec "$shell" "$@"
