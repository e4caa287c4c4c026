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
  # bash reads a file of ours only as an interactive shell that is no login shell: that file reads
  # what a login shell reads when one was asked for, or else ~/.bashrc, then the hooks.
  login=
  for word do
    case $word in
    -l | --login) login=1 ;;
    -i) ;;
    *) exec "$shell" "$@" ;;
    esac
  done
  ZOV_BASH_LOGIN=$login exec "$shell" --rcfile "$hooks/bash.sh" -i
  ;;
zsh)
  # zsh reads its start-up files from $ZDOTDIR: ours read the person's own (zsh/.zshenv).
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
