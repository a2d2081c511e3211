// The varnox command-line program: entry and dispatcher.
