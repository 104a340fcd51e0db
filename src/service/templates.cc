// The built-in definition templates, byte for byte.
#include "service/templates.h"

namespace service {

const std::string_view kSystemdUnitTemplate = R"TMPL([Unit]
Description={{.Description}}
ConditionFileIsExecutable={{.Path|cmdEscape}}
{{range $i, $dep := .Dependencies}} 
{{$dep}} {{end}}

[Service]
{{if .StartLimitInterval}}StartLimitInterval={{.StartLimitInterval}}{{end}}
{{if .StartLimitBurst}}StartLimitBurst={{.StartLimitBurst}}{{end}}
ExecStart={{.Path|cmdEscape}}{{range .Arguments}} {{.|cmd}}{{end}}
{{if .ChRoot}}RootDirectory={{.ChRoot|cmd}}{{end}}
{{if .WorkingDirectory}}WorkingDirectory={{.WorkingDirectory|cmdEscape}}{{end}}
{{if .UserName}}User={{.UserName}}{{end}}
{{if .ReloadSignal}}ExecReload=/bin/kill -{{.ReloadSignal}} "$MAINPID"{{end}}
{{if .PIDFile}}PIDFile={{.PIDFile|cmd}}{{end}}
{{if and .LogOutput .HasOutputFileSupport -}}
StandardOutput=file:{{.LogDirectory}}/{{.Name}}.out
StandardError=file:{{.LogDirectory}}/{{.Name}}.err
{{- end}}
{{if gt .LimitNOFILE -1 }}LimitNOFILE={{.LimitNOFILE}}{{end}}
{{if .Restart}}Restart={{.Restart}}{{end}}
{{if .SuccessExitStatus}}SuccessExitStatus={{.SuccessExitStatus}}{{end}}
{{if .RestartSec}}RestartSec={{.RestartSec}}{{end}}
EnvironmentFile=-/etc/sysconfig/{{.Name}}

{{range $k, $v := .EnvVars -}}
Environment={{$k}}={{$v}}
{{end -}}

[Install]
WantedBy=multi-user.target
)TMPL";

const std::string_view kSysvScriptTemplate = R"TMPL(#!/bin/sh
# For RedHat and cousins:
# chkconfig: - 99 01
# description: {{.Description}}
# processname: {{.Path}}

### BEGIN INIT INFO
# Provides:          {{.Path}}
# Required-Start:
# Required-Stop:
# Default-Start:     2 3 4 5
# Default-Stop:      0 1 6
# Short-Description: {{.DisplayName}}
# Description:       {{.Description}}
### END INIT INFO

cmd="{{.Path}}{{range .Arguments}} {{.|cmd}}{{end}}"

name=$(basename $(readlink -f $0))
pid_file="/var/run/$name.pid"
stdout_log="{{.LogDirectory}}/$name.log"
stderr_log="{{.LogDirectory}}/$name.err"

{{range $k, $v := .EnvVars -}}
export {{$k}}={{$v}}
{{end -}}

[ -e /etc/sysconfig/$name ] && . /etc/sysconfig/$name

get_pid() {
    cat "$pid_file"
}

is_running() {
    [ -f "$pid_file" ] && cat /proc/$(get_pid)/stat > /dev/null 2>&1
}

case "$1" in
    start)
        if is_running; then
            echo "Already started"
        else
            echo "Starting $name"
            {{if .WorkingDirectory}}cd '{{.WorkingDirectory}}'{{end}}
            $cmd >> "$stdout_log" 2>> "$stderr_log" &
            echo $! > "$pid_file"
            if ! is_running; then
                echo "Unable to start, see $stdout_log and $stderr_log"
                exit 1
            fi
        fi
    ;;
    stop)
        if is_running; then
            echo -n "Stopping $name.."
            kill $(get_pid)
            for i in $(seq 1 10)
            do
                if ! is_running; then
                    break
                fi
                echo -n "."
                sleep 1
            done
            echo
            if is_running; then
                echo "Not stopped; may still be shutting down or shutdown may have failed"
                exit 1
            else
                echo "Stopped"
                if [ -f "$pid_file" ]; then
                    rm "$pid_file"
                fi
            fi
        else
            echo "Not running"
        fi
    ;;
    restart)
        $0 stop
        if is_running; then
            echo "Unable to stop, will not attempt to start"
            exit 1
        fi
        $0 start
    ;;
    status)
        if is_running; then
            echo "Running"
        else
            echo "Stopped"
            exit 1
        fi
    ;;
    *)
    echo "Usage: $0 {start|stop|restart|status}"
    exit 1
    ;;
esac
exit 0
)TMPL";

const std::string_view kRcsScriptTemplate = R"TMPL(#!/bin/sh
# For RedHat and cousins:
# chkconfig: - 99 01
# description: {{.Description}}
# processname: {{.Path}}

### BEGIN INIT INFO
# Provides:          {{.Path}}
# Required-Start:
# Required-Stop:
# Default-Start:     2 3 4 5
# Default-Stop:      0 1 6
# Short-Description: {{.DisplayName}}
# Description:       {{.Description}}
### END INIT INFO

cmd="{{.Path}}{{range .Arguments}} {{.|cmd}}{{end}}"

name={{.Name}}
pid_file="/var/run/$name.pid"
stdout_log="{{.LogDirectory}}/$name.log"
stderr_log="{{.LogDirectory}}/$name.err"

[ -e /etc/sysconfig/$name ] && . /etc/sysconfig/$name

get_pid() {
    cat "$pid_file"
}

is_running() {
    [ -f "$pid_file" ] && cat /proc/$(get_pid)/stat > /dev/null 2>&1
}

case "$1" in
    start)
        if is_running; then
            echo "Already started"
        else
            echo "Starting $name"
            {{if .WorkingDirectory}}cd '{{.WorkingDirectory}}'{{end}}
            $cmd >> "$stdout_log" 2>> "$stderr_log" &
            echo $! > "$pid_file"
            if ! is_running; then
                echo "Unable to start, see $stdout_log and $stderr_log"
                exit 1
            fi
        fi
    ;;
    stop)
        if is_running; then
            echo -n "Stopping $name.."
            kill $(get_pid)
            for i in $(seq 1 10)
            do
                if ! is_running; then
                    break
                fi
                echo -n "."
                sleep 1
            done
            echo
            if is_running; then
                echo "Not stopped; may still be shutting down or shutdown may have failed"
                exit 1
            else
                echo "Stopped"
                if [ -f "$pid_file" ]; then
                    rm "$pid_file"
                fi
            fi
        else
            echo "Not running"
        fi
    ;;
    restart)
        $0 stop
        if is_running; then
            echo "Unable to stop, will not attempt to start"
            exit 1
        fi
        $0 start
    ;;
    status)
        if is_running; then
            echo "Running"
        else
            echo "Stopped"
            exit 1
        fi
    ;;
    *)
    echo "Usage: $0 {start|stop|restart|status}"
    exit 1
    ;;
esac
exit 0
)TMPL";

// One literal per line: the OpenRC script has a line that ends with a blank
// and the Upstart job indents with tabs, both easy to lose in a raw string.
const std::string_view kOpenRCScriptTemplate =
    "#!/sbin/openrc-run\n"
    "supervisor=supervise-daemon\n"
    "name=\"{{.DisplayName}}\"\n"
    "description=\"{{.Description}}\"\n"
    "command={{.Path|cmdEscape}}\n"
    "{{- if .Arguments }}\n"
    "command_args=\"{{range .Arguments}}{{.}} {{end}}\"\n"
    "{{- end }}\n"
    "name=$(basename $(readlink -f $command))\n"
    "supervise_daemon_args=\"--stdout {{.LogDirectory}}/${name}.log --stderr {{.LogDirectory}}/${name}.err\"\n"
    "\n"
    "{{range $k, $v := .EnvVars -}}\n"
    "export {{$k}}={{$v}}\n"
    "{{end -}}\n"
    "\n"
    "{{- if .Dependencies }}\n"
    "depend() {\n"
    "{{- range $i, $dep := .Dependencies}} \n"
    "{{\"\\t\"}}{{$dep}}{{end}}\n"
    "}\n"
    "{{- end}}\n";

const std::string_view kUpstartJobTemplate =
    "# {{.Description}}\n"
    "\n"
    "{{if .DisplayName}}description    \"{{.DisplayName}}\"{{end}}\n"
    "\n"
    "{{if .HasKillStanza}}kill signal INT{{end}}\n"
    "{{if .ChRoot}}chroot {{.ChRoot}}{{end}}\n"
    "{{if .WorkingDirectory}}chdir {{.WorkingDirectory}}{{end}}\n"
    "start on filesystem or runlevel [2345]\n"
    "stop on runlevel [!2345]\n"
    "\n"
    "{{if and .UserName .HasSetUIDStanza}}setuid {{.UserName}}{{end}}\n"
    "\n"
    "respawn\n"
    "respawn limit 10 5\n"
    "umask 022\n"
    "\n"
    "console none\n"
    "\n"
    "pre-start script\n"
    "    test -x {{.Path}} || { stop; exit 0; }\n"
    "end script\n"
    "\n"
    "# Start\n"
    "script\n"
    "\t{{if .LogOutput}}\n"
    "\tstdout_log=\"{{.LogDirectory}}/{{.Name}}.out\"\n"
    "\tstderr_log=\"{{.LogDirectory}}/{{.Name}}.err\"\n"
    "\t{{end}}\n"
    "\t\n"
    "\tif [ -f \"/etc/sysconfig/{{.Name}}\" ]; then\n"
    "\t\tset -a\n"
    "\t\tsource /etc/sysconfig/{{.Name}}\n"
    "\t\tset +a\n"
    "\tfi\n"
    "\n"
    "\texec {{if and .UserName (not .HasSetUIDStanza)}}sudo -E -u {{.UserName}} {{end}}{{.Path}}"
    "{{range .Arguments}} {{.|cmd}}{{end}}{{if .LogOutput}} >> $stdout_log 2>> $stderr_log{{end}}\n"
    "end script\n";

}  // namespace service
