# Chart of a bench run: req/s by scenario, and RSS by idle connections held, for both servers.
# Usage: gnuplot -e "datadir='DIR'; out='FILE.png'; servers=2" chart.gp   (servers: 1 or 2 columns of data)
set terminal pngcairo size 1400,560 font "sans,11"
set output out
set multiplot layout 1,2

set title "Requests per second (median of rounds)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set xtics rotate by -20 nomirror
set ytics nomirror
set format y "%.0f"
set yrange [0:*]
set key top left
set grid ytics
if (servers == 2) {
  plot datadir."/throughput.dat" using 2:xtic(1) title columnheader(2) linecolor rgb "#1f77b4", \
       "" using 3 title columnheader(3) linecolor rgb "#ff7f0e"
} else {
  plot datadir."/throughput.dat" using 2:xtic(1) title columnheader(2) linecolor rgb "#1f77b4"
}

set title "RSS by idle keep-alive connections held"
unset style
set style data linespoints
set xtics norotate
set xlabel "connections held"
set ylabel "RSS (MiB, all processes)"
set format y "%.1f"
set key top left
set grid xtics ytics
if (servers == 2) {
  plot datadir."/memory.dat" using 1:2 title columnheader(2) linewidth 2 pointtype 7 linecolor rgb "#1f77b4", \
       "" using 1:3 title columnheader(3) linewidth 2 pointtype 5 linecolor rgb "#ff7f0e"
} else {
  plot datadir."/memory.dat" using 1:2 title columnheader(2) linewidth 2 pointtype 7 linecolor rgb "#1f77b4"
}

unset multiplot
