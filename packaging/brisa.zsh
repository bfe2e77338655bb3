#compdef brisa brisa-flash brisa-station brisa-image brisa-ecu-sim
# zsh completion for brisa, brisa-flash, brisa-station, brisa-image and brisa-ecu-sim

# Device names as brisa-flash sees them now (the NAME column of its device
# lines, which start with "* " or two blanks), so a changed
# BRISA_PASSTHRU_PATH or a new descriptor shows up at once.
_brisa_devices() {
    local -a devices
    devices=(${(f)"$(brisa-flash --list-devices 2>/dev/null |
        awk 'NR > 1 && /^[* ] / && $1 != "NAME" { split(substr($0, 3), f, " "); if (f[1] != "") print f[1] }')"})
    _describe -t devices 'PassThru device' devices
}

_brisa_interfaces() {
    local -a interfaces
    interfaces=(/sys/class/net/*(N:t))
    _describe -t interfaces 'network interface' interfaces
}

case $service in
brisa)
    _arguments '(- *)--help[print the usage]' '(- *)--version[print the version]'
    ;;
brisa-flash)
    _arguments -S \
        '--device=[use the registered device of this NAME]:device:_brisa_devices' \
        '--log=[append the trace to FILE]:log file:_files' \
        '--seedkey=[seed-key library for security access]:library:_files -g "*.so(-.)"' \
        '--serial=[tester serial number written with the customer code]:serial: ' \
        '--quiet[print only messages and the summary]' \
        '(--csv)--json[print one JSON object per event]' \
        '--trust=[trust a seed-key library and exit]:library:_files -g "*.so(-.)"' \
        '--list-devices[list the registered PassThru devices and exit]' \
        '--discover=[list the DoIP entities that answer]::interface:_brisa_interfaces' \
        '*--discover-at=[ask this host (HOST or HOST:PORT) instead of the broadcast]:host: ' \
        '--history[list the recorded jobs]' \
        '--last=[the last N jobs]:count: ' \
        '--since=[jobs since DATE (UTC)]:date: ' \
        '--ecu=[jobs that read this identifier]:identifier: ' \
        '(--json)--csv[history as CSV]' \
        '(- *)--help[print the usage]' \
        '(- *)--version[print the version]' \
        '1:project:_files -g "*.zProj(-.)"'
    ;;
brisa-station)
    _arguments -S \
        '--json[print the JSON events of every channel]' \
        '--report=[write the summary to FILE as JSON]:report file:_files -g "*.json(-.)"' \
        '--check[check the station file and exit]' \
        '(- *)--help[print the usage]' \
        '(- *)--version[print the version]' \
        '1:station file:_files -g "*.json(-.)"'
    ;;
brisa-image)
    _arguments -S \
        '--out=[keep the segment files in DIR]:folder:_files -/' \
        '(- *)--help[print the usage]' \
        '(- *)--version[print the version]' \
        '*:flash file:_files -g "*.(hex|s19|s28|s37|srec|mot)(-.)"'
    ;;
brisa-ecu-sim)
    _arguments -S \
        '--config=[JSON configuration]:configuration:_files -g "*.json(-.)"' \
        '(--can --doip)--port=[TCP port on 127.0.0.1]:port: ' \
        '(--port --doip)--can=[serve a SocketCAN interface]:interface:_brisa_interfaces' \
        '(--port --can)--doip=[be a DoIP entity on this port]:port: ' \
        '--doip-tls[DoIP over TLS only]:certificate:_files:key:_files' \
        '--out=[write memory and report there]:folder:_files -/' \
        '--candump=[append every frame to FILE]:frame log:_files' \
        '--timing=[frame pacing]:mode:(real none)' \
        '--bitrate=[bit rate of real timing]:bit rate: ' \
        '(-v --verbose)'{-v,--verbose}'[one line per request and answer]' \
        '(- *)'{-h,--help}'[print the usage]' \
        '(- *)--version[print the version]'
    ;;
esac
