# An editor terminal's fish, after its own configuration: the marks of the prompt (a new one, or the
# line cleared, as Ctrl-C does) and of each command run.
function __zov_prompt_mark --on-event fish_prompt --on-event fish_cancel
    printf '\e]133;D\a\e]133;A\a'
end
function __zov_command_mark --on-event fish_preexec
    printf '\e]133;C\a'
end
