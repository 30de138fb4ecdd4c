# The error of the best and the tenth survivor against the generation,
# both axes logarithmic: the fall of the first few hundred generations and
# the level after them in one picture.
#   gnuplot -e "data='FILE'; out='PNG'" tools/convergence.gp
set terminal pngcairo size 800,480 font "sans,11"
set output out
set logscale xy
set xrange [1:100000]
set yrange [300:30000]
set format x "10^{%T}"
set xlabel "generation"
set ylabel "error, whole units (sum over 100 points)"
set title "vorbel: error of the ranked children, seed 78"
set grid xtics ytics mxtics mytics lc rgb "#dddddd"
set key top right
# Generation 0 cannot sit on a log axis: plot generation g at g + 1.
plot data using ($1+1):3 with lines lw 1 lc rgb "#bc8f8f" title "tenth", \
     data using ($1+1):2 with lines lw 1.5 lc rgb "#2e8b57" title "best"
