# bash completion for orvo-sync(1): commands, options and their values (folders for -C, the
# working copy's branches for -b).
_orvo_sync() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=
  [ "$COMP_CWORD" -gt 0 ] && prev=${COMP_WORDS[COMP_CWORD-1]}
  local dir=. command= i
  # The command's name and the working copy, from what is typed so far.
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      -C) dir=${COMP_WORDS[i+1]:-.}; ((i++)) ;;
      -b|--branch) ((i++)) ;;
      -*) ;;
      *) [ -z "$command" ] && command=${COMP_WORDS[i]} ;;
    esac
  done
  case $prev in
    -C)
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return ;;
    -b|--branch)
      mapfile -t COMPREPLY < <(compgen -W "$(git -C "$dir" for-each-ref \
        --format='%(refname:strip=2)' refs/heads 2>/dev/null)" -- "$cur")
      return ;;
  esac
  local words
  case $command in
    "") words="pull status enable disable -C --help --version" ;;
    pull) words="-C -b --branch= --if-due -q --quiet --help" ;;
    status) words="-C --porcelain --porcelain=v1 --help" ;;
    enable|disable) words="-C -q --quiet --help" ;;
    *) words="--help" ;;
  esac
  mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
}
complete -F _orvo_sync orvo-sync
